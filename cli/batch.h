// The program: parses the command line, converts every input, and returns
// the exit status. This is the only place where a run ends.
#pragma once

int ombrette_main(int argc, char **argv);
