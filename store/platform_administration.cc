// store/administration.h where a platform's library is the store: the
// router's firmware owns the objects and its own interface sets them, and
// the library's gets say only that they failed.
#include "store/administration.h"

#include <string>
#include <vector>

namespace store {

bool objects_are_files() { return false; }

GetFailure get_failure(Object) { return {GetFailure::Kind::kUntold, "", ""}; }

std::string set_object(Object, const void*) { return "the router's own interface sets it"; }

std::vector<const char*> object_file_names() { return {}; }

}  // namespace store
