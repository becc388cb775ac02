#include "console.hpp"

int main(int argc, char** argv) { return flash::run_console(argc, argv); }
