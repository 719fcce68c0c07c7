// tolm_desktop: the desktop shell.
#include "desktop/shell/run.h"

int main() { tolm::desktop::shell::run(); }
