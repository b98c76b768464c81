// The seven label records. Every field but the VOL1 serial is a constant
// fill; no record carries a terminator.
#include <cstdio>
#include <cstring>

#include "labels/labels.h"

namespace orv {

namespace {

void Fill(unsigned char* buf, int off, int len, char c) {
  std::memset(buf + off, c, static_cast<size_t>(len));
}

void Put(unsigned char* buf, int off, const char* text) {
  std::memcpy(buf + off, text, std::strlen(text));
}

// The first file label (HDR1, EOF1, EOV1) up to offset 60.
void FirstFileLabel(unsigned char* buf, const char* id) {
  Put(buf, 0, id);
  Fill(buf, 4, 23, ' ');   // file identifier, file-set identifier
  Fill(buf, 27, 33, '0');  // section .. block count
}

unsigned char* FullFirstFileLabel(unsigned char* buf, const char* id) {
  FirstFileLabel(buf, id);
  Fill(buf, 60, 20, ' ');
  return buf;
}

unsigned char* SecondFileLabel(unsigned char* buf, const char* id) {
  Put(buf, 0, id);
  buf[4] = 'F';
  Fill(buf, 5, 10, '0');   // block length, record length
  Fill(buf, 15, 35, ' ');
  Fill(buf, 50, 2, '0');   // buffer-offset length
  Fill(buf, 52, 28, ' ');
  return buf;
}

// One field of the serial, read like a decimal number on its own.
int SerialField(const unsigned char* p, int len) {
  int i = 0;
  while (i < len && (p[i] == ' ' || (p[i] >= '\t' && p[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < len && (p[i] == '+' || p[i] == '-')) negative = p[i++] == '-';
  int v = 0;
  for (; i < len && p[i] >= '0' && p[i] <= '9'; ++i) v = v * 10 + (p[i] - '0');
  return negative ? -v : v;
}

}  // namespace

unsigned char* BuildBlankVol1(unsigned char* buf) {
  Put(buf, 0, "VOL1");
  Fill(buf, 4, 75, ' ');
  buf[79] = '4';
  return buf;
}

unsigned char* BuildVol1(unsigned char* buf, int stripe, int volume) {
  BuildBlankVol1(buf);
  char serial[32];  // the longest two ints give
  std::snprintf(serial, sizeof serial, "%.2d%.4d", stripe, volume);
  size_t n = std::strlen(serial);
  std::memcpy(buf + 4, serial, n < 6 ? n : 6);
  return buf;
}

unsigned char* BuildHdr1(unsigned char* buf) {
  FirstFileLabel(buf, "HDR1");
  Fill(buf, 60, 8, ' ');
  return buf;
}

unsigned char* BuildHdr2(unsigned char* buf) { return SecondFileLabel(buf, "HDR2"); }
unsigned char* BuildEof1(unsigned char* buf) { return FullFirstFileLabel(buf, "EOF1"); }
unsigned char* BuildEof2(unsigned char* buf) { return SecondFileLabel(buf, "EOF2"); }
unsigned char* BuildEov1(unsigned char* buf) { return FullFirstFileLabel(buf, "EOV1"); }
unsigned char* BuildEov2(unsigned char* buf) { return SecondFileLabel(buf, "EOV2"); }

void ParseVolumeSerial(const unsigned char* vol1, int* stripe, int* volume) {
  *stripe = SerialField(vol1 + 4, 2);
  *volume = SerialField(vol1 + 6, 4);
}

}  // namespace orv
