// Debian ships Boost.JSON and Boost.URL as headers only: their compiled parts are built here, once.
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
