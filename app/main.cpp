/*
 * Hands over to lib::run, which does not return.
 */
#include "app/lib.h"

int main() {
    lib::run();
}
