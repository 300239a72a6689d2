// Asio is compiled once, here; every target that uses it links parlanx::rt.
#include <boost/asio/impl/src.hpp>
