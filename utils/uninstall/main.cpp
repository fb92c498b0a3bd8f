#include "platform/dos.h"
#include "utils/uninstall/uninstall.h"

int main(int argc, char** argv) {
  // No file opened may take the number of a closed standard stream.
  dos_hold_standard_streams();
  return un_main(argc, argv);
}
