#include "servers/micros/highly_profitable/config/config.hpp"

int main() {
  hp::config::Run("highly_profitable");
  return 0;
}
