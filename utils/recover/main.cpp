#include "platform/dos.h"
#include "utils/recover/recover.h"

int main(int argc, char** argv) {
  // No file opened may take the number of a closed standard stream.
  dos_hold_standard_streams();
  return rc_main(argc, argv);
}
