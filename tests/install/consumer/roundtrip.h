/*
 * Declares the round trip that both small hosts run, one call each.
 */
#ifndef ORVC_ROUNDTRIP_H
#define ORVC_ROUNDTRIP_H
int orvc_roundtrip(const char *base);
#endif
