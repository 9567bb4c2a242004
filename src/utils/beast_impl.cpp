// Beast's function bodies, compiled once here instead of in every file that
// includes Beast (BOOST_BEAST_SEPARATE_COMPILATION, set for the whole build).
#include <utility>

#include <boost/beast/src.hpp>
