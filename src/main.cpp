#include "config/config.h"

int main() {
  config::Config cfg = config::Load();
  (void)cfg;
  return 0;
}
