// Asio's function bodies, compiled once here instead of in every file that
// includes Asio (BOOST_ASIO_SEPARATE_COMPILATION, set for the whole build).
#include <utility>

#include <boost/asio/impl/src.hpp>
