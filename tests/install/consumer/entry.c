/* The tiny host without a C runtime, for MSVC-style linkers: its own entry
 * point runs the round trip on the volumes "vol.N" of the current folder
 * and exits with the number of the step that failed (0: none). */
#include "roundtrip.h"

__declspec(dllimport) void __stdcall ExitProcess(unsigned code);

void __cdecl orvc_start(void) { ExitProcess((unsigned)orvc_roundtrip("vol")); }
