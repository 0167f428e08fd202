/*
 * Passes the arguments, program name included, on and returns the exit status.
 */
#include "global_state/entry.hpp"

int main(int argc, char** argv) {
    return movanith::global_state::run_program({argv, argv + argc});
}
