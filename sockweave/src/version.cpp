// Placeholder translation unit until the socket classes land.
namespace sockweave::detail { int version() { return 1; } }
