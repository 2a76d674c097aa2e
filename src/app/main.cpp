#include "app/startup.h"

int main() { return murenta::app_main(); }
