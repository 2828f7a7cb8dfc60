#include "cli/batch.h"

int main(int argc, char **argv) { return ombrette_main(argc, argv); }
