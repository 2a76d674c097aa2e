/*
 * Hands the process to app_main, taking no command-line arguments itself.
 */
#include "app/startup.h"

int main() { murenta::app_main(); }
