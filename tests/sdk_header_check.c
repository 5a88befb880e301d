/* Compiles the public header as plain C. For 32-bit Windows this also checks
 * the layout asserts of every record and of the callback table. */
#include "octdb/octdb.h"

static OCTRESULT OCT_CALL initialize(const HostCallbackTable* table) {
  return table ? OCT_OK : OCT_E_FAIL;
}

int main(void) {
  OCTInitializeFn fn = initialize;
  HostCallbackTable table = {0};
  OCTItemValues values = {0};
  (void)values;
  return fn(&table) == OCT_OK ? 0 : 1;
}
