/* A program built against the installed library: it links it by name and calls it. */
#include <stdio.h>
#include <string.h>

#include <tarvo_client_api.h>

int main(void) {
  int major = 0;
  int minor = 0;
  if (tarvoVersion(&major, &minor) != TARVO_OK || major != 4 || minor != 3) {
    fprintf(stderr, "version %d.%d\n", major, minor);
    return 1;
  }
  if (strcmp(tarvoStatusStr(TARVO_OK), "operation successful") != 0) return 1;
  return 0;
}
