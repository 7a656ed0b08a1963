// Placeholder until the interactive keys are built.
#include "driver/driver.hpp"

int handle_key(int) { return 0; }
void keys_begin() {}
void keys_end() {}
int key_waiting() { return 0; }
