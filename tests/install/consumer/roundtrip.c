/* A tiny host: backs up a few records into disk volumes named after base
 * (small volumes, so that the stripe spans two of them), restores them,
 * compares, and checks that a read past the end fails as the end of the
 * data. Uses nothing but the library, so that it also links without a C
 * runtime. Returns 0, or the number of the step that failed. */
#include "roundtrip.h"

#include <orvbr.h>

enum { kRecords = 5, kRecordSize = 70000 };

static unsigned char g_record[kRecordSize];
static unsigned char g_back[kRecordSize];
static int g_last_format_id;

static void ORV_CALL Format(int id, char *text, int size, char **args) {
    int n = 0;
    (void)args;
    g_last_format_id = id;
    /* "message NNNN" */
    const char *word = "message ";
    while (*word && n < size - 6) text[n++] = *word++;
    for (int d = 1000; d > 0 && n < size - 1; d /= 10) text[n++] = (char)('0' + id / d % 10);
    text[n] = '\0';
}

static int ORV_CALL Info(int id, char **args, int two, OrvInfoRecord *rec) {
    (void)args;
    (void)two;
    (void)rec;
    (void)id;
    return 0;
}

static int ORV_CALL NotCancelled(void) { return 0; }

static void Fill(unsigned char *p, int n, int seed) {
    for (int i = 0; i < n; ++i) p[i] = (unsigned char)(i * 7 + seed * 31 + (i >> 9));
}

static int Same(const unsigned char *a, const unsigned char *b, int n) {
    for (int i = 0; i < n; ++i)
        if (a[i] != b[i]) return 0;
    return 1;
}

static void Append(char *dst, int *n, const char *s) {
    while (*s) dst[(*n)++] = *s++;
    dst[*n] = '\0';
}

int orvc_roundtrip(const char *base) {
    char archdev[512];
    int n = 0;
    const char *table[1];
    OrvBackupRequest req;
    OrvErrorInfo err;
    OrvApiInfo api;
    void *h;

    if (orv_register_format_string(Format) != Format) return 1;
    orv_register_info_callback(Info);
    orv_register_cancelled(NotCancelled);

    const char *name = orv_queryapi(&api);
    if (name != api.name || api.first != 0x20001 || api.last != 0x7FFFFFFF) return 2;

    Append(archdev, &n, "devname=");
    Append(archdev, &n, base);
    Append(archdev, &n, ";dbtype=KTXn;capacity=256");
    table[0] = archdev;
    for (int i = 0; i < (int)sizeof req.host; ++i) req.host[i] = 0;
    req.archdev = table;

    h = orv_open(0, &req, 1, &err, 0);
    if (!h) return 3;
    for (int r = 0; r < kRecords; ++r) {
        Fill(g_record, kRecordSize, r);
        if (orv_write(h, g_record, kRecordSize, &err, 0) != 0) return 4;
    }
    if (orv_get_last_error(h) != 0) return 5;
    if (orv_close(h, 0, &err) != 0) return 6;

    h = orv_open(0, &req, 0, &err, 0);
    if (!h) return 7;
    for (int r = 0; r < kRecords; ++r) {
        Fill(g_record, kRecordSize, r);
        if (orv_read(h, g_back, kRecordSize, &err, 0) != 0) return 8;
        if (!Same(g_record, g_back, kRecordSize)) return 9;
    }
    /* Past the end of the data. */
    if (orv_read(h, g_back, 100, &err, 0) != -1) return 10;
    if (orv_get_last_error(h) != ORV_MSG_READ_FAILED) return 11;
    if (g_last_format_id != ORV_MSG_READ_FAILED || err.length != 12) return 12;
    if (orv_close(h, 0, &err) != 0) return 13;
    /* The handle is gone. */
    if (orv_get_last_error(h) != -1) return 14;
    return 0;
}
