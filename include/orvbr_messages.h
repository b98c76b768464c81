/* liborvbr: the message ids that the library hands to the host.
 *
 * The ids are numbers of the host's message catalogue; the library holds
 * none of their texts. Errors reach the format callback (and the caller's
 * OrvErrorInfo); notices reach the info callback and change neither the
 * OrvErrorInfo nor orv_get_last_error. Every argument is a NUL-terminated
 * text, listed here in the order of the argument array (slot 0 first);
 * numbers are passed as decimal text. "system text" is the operating
 * system's text for the OS error code (its decimal code where the system
 * has none). Quoted texts are passed exactly as written. */
#ifndef ORVBR_MESSAGES_H
#define ORVBR_MESSAGES_H

enum OrvMessageId {
    /* error, no arguments: orv_open refused the stripe's archive device
     * string (or the request has no string for the stripe, or the stripe
     * number is outside 0..99). */
    ORV_MSG_BAD_ARCHDEV = 6918,

    /* error and notice. As an error, one of:
     *   file or device name, system text: the volume file or tape drive
     *     did not open (on disk the full file name with its ".N" suffix);
     *   devname, "bad label": the header labels could not be written, or
     *     one was read back with the wrong length;
     *   devname, "bad restore sequence": a volume out of order on reading;
     *   devname, "bad label on first stripe": stripe 0 found a volume of
     *     another stripe;
     *   devname: the header label step failed in any other way.
     * As a notice, with an operator present (attended):
     *   devname, "Tapes out of order" (ORV_MSG_LOAD_VOLUME follows);
     *   devname, "write protected": a tape opened for writing. */
    ORV_MSG_OPEN_FAILED = 6920,

    /* error: devname, system text. Syncing a written volume file, or
     * closing the drive or volume file, failed. Also orv_close of a handle the library does not hold: ""
     * and the text of ERROR_INVALID_HANDLE, or of ERROR_BUSY when another
     * call is using it. */
    ORV_MSG_CLOSE_FAILED = 6921,

    /* error: devname. A device of a media kind other than tape or disk. */
    ORV_MSG_BAD_MEDIA_KIND = 6922,

    /* error, no arguments: orv_open with a mode other than 0 or 1. */
    ORV_MSG_BAD_MODE = 6923,

    /* error: devname. blocksize lies outside the drive's limits. */
    ORV_MSG_BAD_BLOCKSIZE = 6925,

    /* error: devname, system text. Reading the drive's information. */
    ORV_MSG_DRIVE_INFO = 6926,

    /* error: devname, system text. Reading the tape's media information. */
    ORV_MSG_MEDIA_INFO = 6927,

    /* error: devname, system text. Setting the media block size. */
    ORV_MSG_SET_BLOCKSIZE = 6928,

    /* error: the directory of devname, system text; then again with
     * devname, system text. The free space could not be measured. */
    ORV_MSG_FREE_SPACE = 6929,

    /* error, no arguments: orv_close with a flag other than 0 or -1. */
    ORV_MSG_BAD_CLOSE_FLAG = 6930,

    /* error: devname, system text. Writing the filemarks or unloading the
     * tape failed. */
    ORV_MSG_FILEMARKS = 6931,

    /* error, one of:
     *   devname, "interrup received": the cancel callback asked to stop at
     *     the start of a tape or disk open;
     *   devname, "interrupt received": it asked to stop while waiting for
     *     a tape;
     *   devname, "write protected. Cannot continue": a write-protected
     *     tape opened for writing without an operator;
     *   devname: the media information of a tape opened for writing could
     *     not be read (after ORV_MSG_MEDIA_INFO). */
    ORV_MSG_STOPPED = 6932,

    /* error: devname, "Reached EOT when size set" (a tape block written
     * short); devname, "volume capacity too small for the record" (a
     * record longer than an empty volume's room); or devname, system text
     * (a write failed). Also orv_write on
     * a handle the library does not hold ("", as for ORV_MSG_CLOSE_FAILED)
     * and a negative length or a null buffer (devname, the text of
     * ERROR_INVALID_PARAMETER). */
    ORV_MSG_WRITE_FAILED = 6934,

    /* error: devname, system text. A read failed. A read past the end of
     * the stripe's data, or into a volume cut short, gets the text of
     * ERROR_HANDLE_EOF. Also orv_read on a handle the library does not
     * hold, and bad lengths or buffers, as for ORV_MSG_WRITE_FAILED. */
    ORV_MSG_READ_FAILED = 6935,

    /* error: devname. A tape volume switch gets no next volume: no
     * operator and no stacker volume left (writing), or no operator
     * (reading). */
    ORV_MSG_NO_NEXT_VOLUME = 6936,

    /* error: devname. The wait for free disk space gave up. */
    ORV_MSG_DISK_FULL = 6937,

    /* error: devname. Disk-full recovery asked for on a tape. */
    ORV_MSG_NOT_DISK = 6938,

    /* error: devname. A volume open while the stacker holds no more
     * volumes. */
    ORV_MSG_STACKER_EMPTY = 6939,

    /* error: devname. A disk stripe opened for writing names a directory. */
    ORV_MSG_IS_DIRECTORY = 6944,

    /* notice: the wanted volume number, devname. The operator is asked to
     * load a volume. */
    ORV_MSG_LOAD_VOLUME = 9234,

    /* notice: the new volume number, devname. A tape switch while writing
     * succeeded (operator present, no stacker). */
    ORV_MSG_VOLUME_WRITING = 9235,

    /* notice: the new volume number, devname. The same while reading. */
    ORV_MSG_VOLUME_READING = 9236,

    /* notice: the capacity read from the archive device string, in KB,
     * as decimal text. It is below 1048576; the open goes on. */
    ORV_MSG_SMALL_CAPACITY = 9237
};

#endif /* ORVBR_MESSAGES_H */
