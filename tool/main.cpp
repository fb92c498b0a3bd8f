// kvgen: the database maintenance tool.
#include "platform/dos.h"
#include "tool/cmd.h"
#include "tool/messages.h"

int main(int argc, char** argv) {
  // No database file may take the number of a closed standard stream.
  dos_hold_standard_streams();
  // A half-rebuilt index is worse than a slow one: no interrupt key for the
  // whole run.
  dos_ignore_interrupt();
  // Past the file-size limit a write must fail and be reported, not end the
  // run in the middle of a build.
  dos_ignore_file_limit();
  cmd_messages = msg_open("kvtext");
  // The system keeps the low 8 bits: -1 becomes 255, -2 becomes 254.
  return cmd_dispatch_line(argc, argv) & 0xff;
}
