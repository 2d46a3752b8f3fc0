/* Prints the grid of every frame of a camera or clip: host [SOURCE] */
#include <stdio.h>
#include <vedrano.h>

int main(int argc, char **argv) {
    int opened = argc > 1 ? startCaptureFrom(argv[1]) : startCapture(0);
    if (opened != 0)
        return 1;
    setGrid(8, 6, 30, 0.05f); /* 8 x 6 cells, delta 30, 5 % of a cell's pixels */
    for (int frame = 0; frame < 50 && process() == 0; ++frame) {
        const int32_t *cells = getGrid();
        printf("frame %d\n", frame);
        for (int i = 0; i < myGrabber->gridRows; ++i, putchar('\n'))
            for (int j = 0; j < myGrabber->gridCols; ++j)
                putchar(cells[i * myGrabber->gridCols + j] == 1 ? '#' : '.');
    }
    stopCapture();
    return 0;
}
