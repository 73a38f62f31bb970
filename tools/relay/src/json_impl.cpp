// The one translation unit that compiles Boost.JSON's header-only implementation.
#include <boost/json/src.hpp>
