/* The tiny host as a program: roundtrip BASE */
#include <stdio.h>

#include "roundtrip.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: roundtrip BASE\n");
        return 2;
    }
    int step = orvc_roundtrip(argv[1]);
    if (step != 0) fprintf(stderr, "roundtrip: step %d failed\n", step);
    return step == 0 ? 0 : 1;
}
