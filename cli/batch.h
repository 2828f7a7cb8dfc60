// The program: parses the command line, converts every input, and returns
// the exit status.
#pragma once

int ombrette_main(int argc, char **argv);
