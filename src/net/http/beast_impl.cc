// Beast is compiled once, here, for every target that links the network layer.
#include <boost/beast/src.hpp>
