/* liborvbr: media library of a database server's backup and restore
 * facility. The host's backup engine loads it and drives it through the
 * nine entry points below. Every layout here is part of the host's binary
 * interface and matches the 32-bit Windows layout byte for byte. */
#ifndef ORVBR_H
#define ORVBR_H

#include <stdint.h>

#if defined(_WIN32)
#define ORV_CALL __cdecl
#else
#define ORV_CALL
#endif

#if defined(ORVBR_BUILDING)
#if defined(_WIN32)
#define ORV_API
#else
#define ORV_API __attribute__((visibility("default")))
#endif
#else
#define ORV_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#pragma pack(push, 4)

/* The caller's error record: the format callback writes the message text. */
typedef struct ErrorInfo {
    int32_t length;      /* length of text, without its NUL */
    char text[1024];
} ErrorInfo;

/* Built afresh for each notice: word 1 is the message id, the rest 0. */
typedef struct InfoRecord {
    int32_t word[7];
} InfoRecord;

/* The host's description of a backup or restore. Only the table of archive
 * device strings (one per stripe, indexed by stripe number) is used. */
typedef struct BackupRequest {
    unsigned char host[172];
    const char *const *archdev;
} BackupRequest;

/* Filled by orv_queryapi. */
typedef struct ApiInfo {
    int32_t first;       /* 0x20001 */
    int32_t second;      /* 1 */
    char name[30];       /* "ORVANE BACKUP/RESTORE API" and zero bytes */
    char reserved[6];    /* never written */
    int32_t last;        /* 0x7FFFFFFF */
} ApiInfo;

#pragma pack(pop)

/* Host callbacks. The argument array has 16 slots; slots after a message's
 * own arguments are null. Every argument is a NUL-terminated text. */
typedef void(ORV_CALL *orv_format_fn)(int id, char *text, int size, char **args);
typedef int(ORV_CALL *orv_info_fn)(int id, char **args, int two, InfoRecord *rec);
typedef int(ORV_CALL *orv_cancel_fn)(void);

/* Opens stripe `stripe` (from 0) of `req` for reading (mode 0, restore) or
 * writing (mode 1, backup). Returns the handle, or null. */
ORV_API void *ORV_CALL orv_open(int stripe, BackupRequest *req, int mode,
                                ErrorInfo *err, int reserved);
/* Ends a stripe (flag -1 or 0). The handle is gone afterwards. 0 or -1. */
ORV_API int ORV_CALL orv_close(void *h, int flag, ErrorInfo *err);
/* Reads exactly len bytes. 0, or -1 on failure. */
ORV_API int ORV_CALL orv_read(void *h, void *buf, int len, ErrorInfo *err,
                              int reserved);
/* Writes exactly len bytes. 0, or -1 on failure. */
ORV_API int ORV_CALL orv_write(void *h, const void *buf, int len,
                               ErrorInfo *err, int reserved);
/* Fills *info and returns the address of its name member. */
ORV_API char *ORV_CALL orv_queryapi(ApiInfo *info);
ORV_API orv_format_fn ORV_CALL orv_register_format_string(orv_format_fn fn);
ORV_API orv_info_fn ORV_CALL orv_register_info_callback(orv_info_fn fn);
ORV_API orv_cancel_fn ORV_CALL orv_register_cancelled(orv_cancel_fn fn);
/* Message id of the last error reported on the handle; 0 when none was. */
ORV_API int ORV_CALL orv_get_last_error(void *h);

#ifdef __cplusplus
}
#endif

#if defined(__cplusplus)
static_assert(sizeof(ErrorInfo) == 1028, "ErrorInfo layout");
static_assert(sizeof(InfoRecord) == 28, "InfoRecord layout");
static_assert(__builtin_offsetof(BackupRequest, archdev) == 172, "BackupRequest layout");
#if defined(_WIN32) && !defined(_WIN64)
static_assert(sizeof(BackupRequest) == 176, "BackupRequest layout");
#endif
static_assert(__builtin_offsetof(ApiInfo, name) == 8, "ApiInfo layout");
static_assert(__builtin_offsetof(ApiInfo, last) == 44, "ApiInfo layout");
static_assert(sizeof(ApiInfo) == 48, "ApiInfo layout");
#endif

#endif /* ORVBR_H */
