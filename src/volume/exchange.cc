// When labels are written to a volume and what is verified on reading.
#include "diag/trace.h"
#include "labels/labels.h"
#include "media/media.h"
#include "report/report.h"
#include "volume/volume.h"

namespace orv {

namespace {

// Writes a whole label record: a disk write that takes part of it goes on
// with the rest, and a full disk is waited out as for data. len, or -1
// (reported), with *gave_up when the disk stayed full (ORV_MSG_DISK_FULL).
int WriteRecord(StripeHandle* h, const unsigned char* rec, int len,
                bool* gave_up) {
  *gave_up = false;
  int done = 0;
  while (done < len) {
    int r = WriteDevice(h, rec + done, len - done, 1);
    if (r < 0) return -1;
    if (r > 0) {
      done += r;
      continue;
    }
    if (!WaitForRoom(h)) {
      *gave_up = true;
      return -1;
    }
  }
  return len;
}

// A header label write that fails fails the open: ST_BADLABEL, or
// ST_DISKFULL when the disk stayed full (reported).
bool WriteLabel(StripeHandle* h, const unsigned char* rec, int len, int* r) {
  bool gave_up;
  *r = WriteRecord(h, rec, len, &gave_up);
  if (*r >= 0) return true;
  h->io_status = gave_up ? ST_DISKFULL : ST_BADLABEL;
  return false;
}

// Reads one header label; false with *r set when it fails.
bool ReadLabel(StripeHandle* h, unsigned char* rec, int len, int* r) {
  *r = ReadDevice(h, rec, len);
  if (*r < 0) return false;
  if (*r != len) {
    h->io_status = ST_BADLABEL;
    *r = -1;
    return false;
  }
  return true;
}

int WriteTrailer(StripeHandle* h, unsigned char* rec) {
  bool gave_up;
  int r = WriteRecord(h, rec, kTrailerLen, &gave_up);
  if (r < 0 && !gave_up && h->io_status != ST_FULL && h->io_status != ST_EOT)
    h->io_status = ST_BADLABEL;
  return r;
}

}  // namespace

int WriteHeaderLabels(StripeHandle* h) {
  unsigned char vol1[kVol1Len], hdr1[kHdr1Len], hdr2[kHdr2Len];
  BuildVol1(vol1, h->stripe, h->tape_no);
  BuildHdr1(hdr1);
  BuildHdr2(hdr2);
  int r;
  if (!WriteLabel(h, vol1, kVol1Len, &r)) return r;
  if (!WriteLabel(h, hdr1, kHdr1Len, &r)) return r;
  if (!WriteLabel(h, hdr2, kHdr2Len, &r)) return r;
  return r;
}

int ReadHeaderLabels(StripeHandle* h) {
  unsigned char vol1[kVol1Len], hdr1[kHdr1Len], hdr2[kHdr2Len];
  BuildBlankVol1(vol1);
  BuildHdr1(hdr1);
  BuildHdr2(hdr2);
  int r;
  if (!ReadLabel(h, vol1, kVol1Len, &r)) return r;

  int s, v;
  ParseVolumeSerial(vol1, &s, &v);
  if (h->stripe == 0 && s != 0) {
    h->io_status = ST_WRONGSTRIPE;
    return -1;
  }
  // The stripe the handle holds to comes from the first volume accepted,
  // never from one refused: a stripe that first meets another stripe's
  // later volume still takes its own first volume.
  if (h->label_stripe != -1 && s != h->label_stripe) {
    ORV_TRACE(h, DBG_GEN, "Expecting stripe %d, found stripe %d\n",
              h->label_stripe, s);
    h->io_status = ST_OUTOFORDER;
    return -1;
  }
  if (v != h->tape_no) {
    ORV_TRACE(h, DBG_GEN, "Expecting tape #%d, found tape #%d\n", h->tape_no, v);
    h->io_status = ST_OUTOFORDER;
    return -1;
  }
  if (!ReadLabel(h, hdr1, kHdr1Len, &r)) return r;
  if (!ReadLabel(h, hdr2, kHdr2Len, &r)) return r;
  h->label_stripe = s;
  return 0;
}

int WriteEofLabels(StripeHandle* h) {
  unsigned char rec[kTrailerLen];
  BuildEof1(rec);
  BuildEof2(rec + kTrailer2At);
  return WriteTrailer(h, rec);
}

int WriteEovLabels(StripeHandle* h) {
  unsigned char rec[kTrailerLen];
  BuildEov1(rec);
  ORV_TRACE(h, DBG_GEN, "Stripe %d Writing EOV labels\n", h->stripe);
  BuildEov2(rec + kTrailer2At);
  bool gave_up;
  int r = WriteRecord(h, rec, kTrailerLen, &gave_up);
  if (r < 0 && !gave_up && h->io_status != ST_FULL && h->io_status != ST_EOT) {
    h->io_status = ST_BADLABEL;
    ORV_TRACE(h, DBG_GEN, "Stripe %d Error writing EOV label\n", h->stripe);
  }
  return r;
}

}  // namespace orv
