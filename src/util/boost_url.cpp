// Boost.URL ships as headers here; its compiled part is built once, in this file.
#include <boost/url/src.hpp>
