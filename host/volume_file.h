// A disk volume file read directly, without the library: its labels, its
// data size and its trailer.
//
// A volume holds VOL1 (80 bytes), HDR1 (68), HDR2 (80), the data, and a
// 160-byte trailer: EOV1+EOV2 when the stripe goes on, EOF1+EOF2 on its
// last volume. VOL1 bytes 4-9 hold the serial: the stripe number in two
// digits and the volume number in four.
#ifndef ORVHOST_VOLUME_FILE_H
#define ORVHOST_VOLUME_FILE_H

#include <cstdint>
#include <string>

#include "stream_format.h"

namespace orvhost {

struct VolumeFile {
  std::string path;
  std::string file;  // the file name alone

  // From the file name NAMEi.N, when it is one.
  bool named = false;
  std::string base;  // NAME
  int name_stripe = -1;
  int name_volume = -1;

  bool readable = false;
  uint64_t size = 0;

  // From the VOL1 serial.
  bool serial_ok = false;
  int stripe = -1;
  int volume = -1;

  bool labels_ok = false;
  std::string label_problem;  // empty when labels_ok

  enum Trailer { kEov, kEof, kMissing } trailer = kMissing;
  bool trailer_ok = false;  // the trailer's fill is as written
  uint64_t data_bytes = 0;

  // orvhost's stream header, found at the start of a stripe's first volume.
  bool has_stream_header = false;
  StreamHeader stream;
};

VolumeFile ReadVolumeFile(const std::string& path);

const char* TrailerName(VolumeFile::Trailer t);

}  // namespace orvhost

#endif
