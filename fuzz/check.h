// The targets' assertion: a broken invariant aborts, saying which.
#ifndef ORV_FUZZ_CHECK_H
#define ORV_FUZZ_CHECK_H

namespace orvfuzz {

void Check(bool cond, const char* what);

}  // namespace orvfuzz

#endif
