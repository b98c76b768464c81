/* file_version DLL VERSION: checks the DLL's version resource as Windows
 * reads it: the fixed file and product versions and the version strings
 * are VERSION, and the name and description are there. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

/* Counts failed checks instead of stopping at the first, so one run lists them all; main turns a
   nonzero count into exit code 1. */
static int failures;

static void Expect(int ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "FAIL: %s\n", what);
        ++failures;
    }
}

/* The result points into data, so it is valid only until data is freed. A missing or empty string
   comes back as "", never null, so main can compare it directly and simply see a mismatch. */
static const char *String(void *data, const char *name) {
    char path[128];
    char *value = NULL;
    UINT len = 0;
    snprintf(path, sizeof path, "\\StringFileInfo\\040904B0\\%s", name);
    if (!VerQueryValueA(data, path, (void **)&value, &len) || len == 0) return "";
    return value;
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: file_version DLL VERSION\n");
        return 2;
    }
    unsigned major = 0, minor = 0, patch = 0;
    /* All three numbers must be present. Text after the third is ignored here, but the string
       checks below still compare the whole argument. */
    if (sscanf(argv[2], "%u.%u.%u", &major, &minor, &patch) != 3) return 2;

    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeA(argv[1], &handle);
    if (size == 0) {
        fprintf(stderr, "FAIL: %s has no version resource\n", argv[1]);
        return 1;
    }
    void *data = malloc(size);
    if (!data || !GetFileVersionInfoA(argv[1], 0, size, data)) return 1;

    VS_FIXEDFILEINFO *fixed = NULL;
    UINT len = 0;
    Expect(VerQueryValueA(data, "\\", (void **)&fixed, &len) && len >= sizeof *fixed,
           "fixed file information");
    if (fixed) {
        /* Each DWORD packs two 16-bit parts: 1.2.3 gives ms 0x00010002 and ls 0x00030000, so the
           fourth part of the version must be 0. */
        DWORD ms = (major << 16) | minor, ls = patch << 16;
        Expect(fixed->dwFileVersionMS == ms && fixed->dwFileVersionLS == ls,
               "fixed file version");
        Expect(fixed->dwProductVersionMS == ms && fixed->dwProductVersionLS == ls,
               "fixed product version");
        Expect(fixed->dwFileType == VFT_DLL, "file type DLL");
    }
    Expect(strcmp(String(data, "FileVersion"), argv[2]) == 0, "FileVersion string");
    Expect(strcmp(String(data, "ProductVersion"), argv[2]) == 0, "ProductVersion string");
    Expect(strcmp(String(data, "OriginalFilename"), "liborvbr.dll") == 0, "OriginalFilename");
    Expect(String(data, "ProductName")[0] != '\0', "ProductName");
    Expect(String(data, "FileDescription")[0] != '\0', "FileDescription");
    free(data);
    return failures == 0 ? 0 : 1;
}
