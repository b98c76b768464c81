/* liborvbr: media library of a database server's backup and restore
 * facility. The host's backup engine loads it and drives it through the
 * nine entry points below: it writes each stripe of a backup as a series of
 * labelled volumes on tape or in disk files, and reads them back.
 *
 * Every layout here is part of the host's binary interface, packed to 4
 * bytes. OrvErrorInfo (1028 bytes), OrvInfoRecord (28) and OrvApiInfo (48)
 * are the same on every target. OrvBackupRequest ends in a pointer after
 * its 172 host bytes: 176 bytes where pointers are 4 bytes (32-bit
 * Windows, the layout hosts were built for), 180 where they are 8 (x86-64
 * Linux). All entry points use the C calling convention (__cdecl on
 * Windows); every integer is 32-bit.
 *
 * Calling order: register the three callbacks, then orv_open once per
 * stripe, orv_write (backup) or orv_read (restore) as often as needed,
 * orv_close once per handle. orv_queryapi may come at any time,
 * orv_get_last_error between the open and the close of a handle.
 *
 * Threads: the library starts no thread. Every callback is called on the
 * thread of the entry point that reports or waits. The three callback slots
 * are process-wide: one registration serves every stripe and replaces the
 * earlier one at once, also for open handles. Different handles may be
 * driven from different threads at the same time, so the callbacks may be
 * entered from several threads at once; one handle serves one call at a
 * time.
 *
 * Trace: the library writes its diagnostic trace (docs/reference.md)
 * straight to file descriptor 1, on Windows to GetStdHandle(
 * STD_OUTPUT_HANDLE), looked up at each line, unbuffered and past any C
 * stdio buffer. Every orv_open writes two lines, whatever ORVDBG holds. A
 * host that writes data to its standard output must move the data to
 * another descriptor or handle, and point 1 / STD_OUTPUT_HANDLE elsewhere
 * (stderr, a log), before its first orv_open. Write failures of the trace
 * are ignored; on Linux a broken pipe on descriptor 1 raises SIGPIPE.
 *
 * Handles are opaque tokens that the library looks up on every call; they
 * are not addresses. A token the library does not hold (closed, never
 * opened) makes orv_read, orv_write and orv_close return -1 with
 * ORV_MSG_READ_FAILED, ORV_MSG_WRITE_FAILED or ORV_MSG_CLOSE_FAILED, an
 * empty device name and the system text of ERROR_INVALID_HANDLE; a token
 * another call is using at that moment gets the same with the text of
 * ERROR_BUSY (170). Such a refusal leaves orv_get_last_error as it was; a
 * busy handle's orv_close is refused like any other call and the handle
 * stays open: close it again once the other call has returned. A token is
 * never reused for a later handle.
 *
 * Errors: a call that fails returns -1 (orv_open: null) after it has
 * reported the cause through the format callback into the OrvErrorInfo
 * passed with that call; when a call reports more than once the last
 * report is the one left. A record that receives no report keeps what it
 * held, and so does orv_get_last_error: a call that succeeds clears
 * neither. A null OrvErrorInfo is allowed: the call then reports nothing.
 *
 * Ownership: the host owns every OrvErrorInfo, the OrvBackupRequest and its
 * strings, the data buffers and the callbacks; the library keeps none of
 * their addresses beyond the call, except that an OrvBackupRequest need
 * only live for its orv_open. The library owns the handles and the
 * argument arrays and texts it passes to the callbacks, which are valid
 * only during the callback. */
#ifndef ORVBR_H
#define ORVBR_H

#include <stdint.h>

#include "orvbr_messages.h"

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

/* Facts of the volume format and the device string that hosts may rely
 * on (docs/reference.md has the whole layout). */
#define ORV_DISK_LABEL_BYTES 228  /* VOL1 (80), HDR1 (68), HDR2 (80) */
#define ORV_TRAILER_BYTES 160     /* EOV1+EOV2, or EOF1+EOF2 on the last volume */
#define ORV_MIN_CAPACITY_KB 256   /* a smaller capacity= is raised to it */
#define ORV_CAPACITY_STEP_KB 64   /* capacity= is rounded down to a multiple */
#define ORV_DEFAULT_CAPACITY_BYTES 0x60000000u /* 1.5 GiB */
#define ORV_DEFAULT_BLOCKSIZE 65536
#define ORV_MAX_STRIPE 99    /* the volume serial holds two digits of stripe */
#define ORV_MAX_VOLUME 9999  /* and four of volume number */
#define ORV_MAX_CAPACITY_KB 0x7FFFFFFF /* capacity= is read as a signed 32-bit number */
#define ORV_TAPE_LABEL_BLOCKS 3  /* VOL1, HDR1, HDR2 take a block each on tape */
/* The longest name of a disk volume file, devname "." volume number; an
 * open of a longer one fails with ORV_MSG_OPEN_FAILED. */
#define ORV_MAX_VOLUME_NAME_CHARS 259

/* The bytes of a volume a capacity= value of kb gives: raised to
 * ORV_MIN_CAPACITY_KB, rounded down to a multiple of ORV_CAPACITY_STEP_KB. */
static inline uint64_t orv_capacity_bytes(int32_t kb) {
    if (kb < ORV_MIN_CAPACITY_KB) kb = ORV_MIN_CAPACITY_KB;
    kb -= kb % ORV_CAPACITY_STEP_KB;
    return (uint64_t)kb * 1024u;
}

/* Whether the library takes a devname for a tape drive rather than the
 * base name of disk volume files: it begins with \\. or //. (as \\.\Tape0
 * or //./Tape0), or with \\\\.\\, the same prefix with its backslashes
 * doubled. */
static inline int orv_is_tape_name(const char *devname) {
    return (devname[0] == '\\' && devname[1] == '\\' &&
            (devname[2] == '.' ||
             (devname[2] == '\\' && devname[3] == '\\' && devname[4] == '.'))) ||
           (devname[0] == '/' && devname[1] == '/' && devname[2] == '.');
}

#ifdef __cplusplus
extern "C" {
#endif

#pragma pack(push, 4)

/* The caller's error record. The format callback writes the text of an
 * error into text; the library then sets length. */
typedef struct OrvErrorInfo {
    int32_t length;      /* length of text, without its NUL */
    char text[1024];
} OrvErrorInfo;

/* Built afresh for each notice: word 1 is the message id, the rest 0. */
typedef struct OrvInfoRecord {
    int32_t word[7];
} OrvInfoRecord;

/* The host's description of a backup or restore. Only the table of archive
 * device strings (one per stripe, indexed by stripe number) is used; the
 * first 172 bytes are the host's own. */
typedef struct OrvBackupRequest {
    unsigned char host[172];
    const char *const *archdev;
} OrvBackupRequest;

/* Filled by orv_queryapi. */
typedef struct OrvApiInfo {
    int32_t first;       /* 0x20001 */
    int32_t second;      /* 1 */
    char name[30];       /* "ORVANE BACKUP/RESTORE API" and zero bytes */
    char reserved[6];    /* never written */
    int32_t last;        /* 0x7FFFFFFF */
} OrvApiInfo;

#pragma pack(pop)

/* The names these types had first. A host whose own names clash defines
 * ORV_NO_COMPAT_NAMES before including this header. */
#if !defined(ORV_NO_COMPAT_NAMES)
typedef OrvErrorInfo ErrorInfo;
typedef OrvInfoRecord InfoRecord;
typedef OrvBackupRequest BackupRequest;
typedef OrvApiInfo ApiInfo;
#endif

/* Host callbacks. args is an array of 16 slots: the message's own
 * arguments (none to two NUL-terminated texts, orvbr_messages.h) and null
 * slots after them. The library owns args and its texts; they live until
 * the callback returns.
 *
 * format: writes the text of error id into text (size bytes, always 1024),
 *   NUL-terminated. Its result is not used.
 * info: receives notice id; two is always 2; rec is an OrvInfoRecord with
 *   word 1 = id. Its result is ignored.
 * cancel: polled before each second of a wait (for a tape to be loaded, for
 *   disk space) and at the start of each volume open; non-zero abandons the
 *   open or the wait (ORV_MSG_STOPPED or ORV_MSG_DISK_FULL). A transfer in
 *   progress is never interrupted.
 * An unregistered callback is skipped: no text, no notice, never cancel. */
typedef void(ORV_CALL *orv_format_fn)(int id, char *text, int size, char **args);
typedef int(ORV_CALL *orv_info_fn)(int id, char **args, int two,
                                   OrvInfoRecord *rec);
typedef int(ORV_CALL *orv_cancel_fn)(void);

/* Opens stripe `stripe` (0 to 99) of `req` for reading (mode 0, restore) or
 * writing (mode 1, backup): parses req->archdev[stripe], opens the first
 * volume and writes or checks its header labels. A tape open waits until a
 * tape is loaded; a disk open for writing waits for the free space asked
 * for. Returns the handle, or null: out of memory (nothing reported), or
 * after ORV_MSG_BAD_ARCHDEV, ORV_MSG_BAD_MODE, ORV_MSG_OPEN_FAILED,
 * ORV_MSG_STOPPED, ORV_MSG_IS_DIRECTORY, ORV_MSG_FREE_SPACE,
 * ORV_MSG_DISK_FULL, ORV_MSG_STACKER_EMPTY or a tape message (6925 to
 * 6928). Notices: ORV_MSG_SMALL_CAPACITY, ORV_MSG_OPEN_FAILED,
 * ORV_MSG_LOAD_VOLUME. `reserved` is ignored. */
ORV_API void *ORV_CALL orv_open(int stripe, OrvBackupRequest *req, int mode,
                                OrvErrorInfo *err, int reserved);

/* Ends a stripe and releases the handle, whatever the result, once the
 * close holds it: a token that is unknown or busy (another call is in it)
 * is refused with -1 and ORV_MSG_CLOSE_FAILED and touches no handle, so a
 * busy handle stays open. A written stripe first gets its EOF trailer.
 * flag 0 and -1 close normally; any other flag reports
 * ORV_MSG_BAD_CLOSE_FLAG, still closes the device and returns -1.
 *
 * For a written stripe 0 promises: every byte an orv_write accepted is on
 * the media, the EOF trailer follows the last of them, and a disk volume
 * file has been synced to its media (fdatasync, FlushFileBuffers) and
 * closed, as each earlier one was at its switch. Otherwise -1: the trailer
 * could not be written (ORV_MSG_WRITE_FAILED or ORV_MSG_DISK_FULL), the
 * sync or the close failed (ORV_MSG_CLOSE_FAILED with the system text), or
 * the stripe was left broken: after a failed volume switch, or after a
 * write that failed with part of its record on the volume, the close
 * returns -1 at once with that message again, waiting for nothing and
 * writing no trailer. A read stripe closes with 0 unless the close of its
 * volume fails (ORV_MSG_CLOSE_FAILED, ORV_MSG_FILEMARKS). The volume is
 * closed in every case; on Linux a descriptor whose close failed is never
 * closed again. */
ORV_API int ORV_CALL orv_close(void *h, int flag, OrvErrorInfo *err);

/* Reads exactly len bytes into buf, switching volumes as needed; a short
 * disk read is continued, only a read of 0 bytes ends a volume file. A restore
 * reads with the same sequence of lengths the backup wrote. Returns 0, or
 * -1 after ORV_MSG_READ_FAILED, a label or switch message (ORV_MSG_OPEN_
 * FAILED, ORV_MSG_NO_NEXT_VOLUME, ...). `reserved` is ignored.
 *
 * The end of the data and a failed read differ only in the system text:
 * both return -1, orv_get_last_error gives ORV_MSG_READ_FAILED, and the
 * OrvErrorInfo holds what the format callback made of that id with the
 * device name and the system text: that of ERROR_HANDLE_EOF (38) past the
 * stripe's last byte and in a disk volume file cut short, the OS error's
 * own for an I/O failure (ERROR_INVALID_BLOCK_LENGTH for a short tape
 * block). The bytes read before the end are in buf, uncounted. The library
 * records no lengths, so it cannot tell a cut volume from the end: a host
 * knows where its data ends from its own stream (a length or an end record
 * that it wrote), reads no further, and takes every -1 before that end as
 * a failure. */
ORV_API int ORV_CALL orv_read(void *h, void *buf, int len, OrvErrorInfo *err,
                              int reserved);

/* Writes exactly len bytes from buf as one record. Returns 0, or -1 after
 * ORV_MSG_WRITE_FAILED, ORV_MSG_DISK_FULL, ORV_MSG_NO_NEXT_VOLUME,
 * ORV_MSG_STACKER_EMPTY, ORV_MSG_CLOSE_FAILED or an open message of the
 * next volume. `reserved` is ignored.
 *
 * A record never straddles two volumes. It goes onto the current volume
 * when len is at most the room left there: the capacity less the header
 * labels (ORV_DISK_LABEL_BYTES on disk, three blocks on tape) and the
 * records already on it (on tape in whole blocks). Otherwise the volume
 * gets its EOV trailer, is closed (a disk volume file synced first), and
 * the whole record goes onto the next one. The trailer is written past
 * the capacity: a full disk volume file is up to capacity +
 * ORV_TRAILER_BYTES long. The largest record a volume takes is capacity -
 * ORV_DISK_LABEL_BYTES on disk, capacity - 3 * blocksize on tape. A longer
 * one fits no volume and is refused with ORV_MSG_WRITE_FAILED and "volume
 * capacity too small for the record"; when the current volume already
 * holds records that refusal comes from the next, empty volume, which
 * stays open. Either way nothing of the record is written and the handle
 * stays usable. A write that fails with part of its record on the volume
 * leaves the stripe broken, as a failed switch does.
 *
 * For orv_read and orv_write: a negative len, or a null buf with len above
 * 0, is refused with the system text of ERROR_INVALID_PARAMETER and leaves
 * the handle usable. A failed volume switch leaves the stripe without a
 * volume: every later transfer returns -1 with the same message. */
ORV_API int ORV_CALL orv_write(void *h, const void *buf, int len,
                               OrvErrorInfo *err, int reserved);

/* Fills *info (the 6 reserved bytes are left as they are) and returns the
 * address of its name member; null for a null info. */
ORV_API char *ORV_CALL orv_queryapi(OrvApiInfo *info);

/* Each stores fn in its process-wide slot, replacing an earlier one, and
 * returns fn. Register all three before the first orv_open. */
ORV_API orv_format_fn ORV_CALL orv_register_format_string(orv_format_fn fn);
ORV_API orv_info_fn ORV_CALL orv_register_info_callback(orv_info_fn fn);
ORV_API orv_cancel_fn ORV_CALL orv_register_cancelled(orv_cancel_fn fn);

/* Message id of the last error reported on the handle; 0 when none was
 * (notices do not count); -1 for a handle the library does not hold. */
ORV_API int ORV_CALL orv_get_last_error(void *h);

#ifdef __cplusplus
}
#endif

#if defined(__cplusplus)
static_assert(sizeof(OrvErrorInfo) == 1028, "ErrorInfo layout");
static_assert(sizeof(OrvInfoRecord) == 28, "InfoRecord layout");
static_assert(__builtin_offsetof(OrvBackupRequest, archdev) == 172, "BackupRequest layout");
#if defined(_WIN32) && !defined(_WIN64)
static_assert(sizeof(OrvBackupRequest) == 176, "BackupRequest layout");
#endif
static_assert(__builtin_offsetof(OrvApiInfo, name) == 8, "ApiInfo layout");
static_assert(__builtin_offsetof(OrvApiInfo, last) == 44, "ApiInfo layout");
static_assert(sizeof(OrvApiInfo) == 48, "ApiInfo layout");
#endif

#endif /* ORVBR_H */
