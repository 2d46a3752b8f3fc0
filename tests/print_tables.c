/* Prints the cell table of every frame, one "T v v v ..." line a frame:
 * print_tables SOURCE COLS ROWS DELTA THRESHOLD */
#include "vedrano.h"

#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv) {
    if (argc != 6 || startCaptureFrom(argv[1]) != 0)
        return 1;
    setGrid(atoi(argv[2]), atoi(argv[3]), atoi(argv[4]), (float)atof(argv[5]));
    while (process() == 0) {
        const int n = myGrabber->gridCols * myGrabber->gridRows;
        printf("T");
        for (int k = 0; k < n; ++k)
            printf(" %d", getGrid()[k]);
        printf("\n");
    }
    stopCapture();
    return 0;
}
