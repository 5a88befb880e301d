// The toolkit's exception.
//
// Failures are results throughout the add-on; only two conditions raise an
// exception: the creation of the toolkit's process-wide objects and running
// out of memory inside the toolkit. Both raise KelCmnException, whose text
// is always "Out of memory".

#ifndef OCTDB_TOOLKIT_KEL_CMN_EXCEPTION_H_
#define OCTDB_TOOLKIT_KEL_CMN_EXCEPTION_H_

#include <exception>

#include "port/platform.h"

namespace octdb {

class KelCmnException : public std::exception {
 public:
  KelCmnException() = default;

  const char* what() const noexcept override { return "Out of memory"; }

  // The same text as a UTF-16 string, for the add-on's traces.
  const Char* text() const noexcept { return OCT_T("Out of memory"); }
};

}  // namespace octdb

#endif  // OCTDB_TOOLKIT_KEL_CMN_EXCEPTION_H_
