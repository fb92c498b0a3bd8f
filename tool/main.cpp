// kvgen: the database maintenance tool.
#include "platform/dos.h"
#include "tool/cmd.h"
#include "tool/messages.h"

int main(int argc, char** argv) {
  dos_ignore_interrupt();
  msg_open("kvtext");
  return cmd_dispatch(static_cast<int16_t>(argc), argv);
}
