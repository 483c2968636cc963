#include "app/shell/run_application.h"

int main() { return kivo::app::run_application(); }
