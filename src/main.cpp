#include "global_state/entry.hpp"

int main() {
    return movanith::global_state::run_program();
}
