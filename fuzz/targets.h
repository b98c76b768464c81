// The fuzz targets, as plain functions: the libFuzzer programs call them,
// and the replay test runs the checked-in inputs through them in the
// ordinary suites. Each returns 0; a broken invariant aborts with a line
// on standard error saying which.
#ifndef ORV_FUZZ_TARGETS_H
#define ORV_FUZZ_TARGETS_H

#include <cstddef>
#include <cstdint>

namespace orvfuzz {

// byte 0: bit 0 the open mode, bits 1-2 the stripe; then the archive
// device string, and after a newline each the values of ORVDBG and
// ORVIOPROF.
int FuzzArchdev(const uint8_t* data, size_t size);
// A restore from the volumes of a VolumeSet (volume_set.h).
int FuzzRestore(const uint8_t* data, size_t size);
// 8 bytes of backup id, then one record of the host's stream format.
int FuzzStream(const uint8_t* data, size_t size);
// The volumes of a VolumeSet as disk volume files for the host's reader
// and its inspect report.
int FuzzVolume(const uint8_t* data, size_t size);

// Quiets what the targets would print to standard output (the inspect
// report), for the fuzzing runs.
void QuietStdout();

}  // namespace orvfuzz

#endif
