// Placeholder translation unit until the protocol classes land.
namespace ds::detail { int version() { return 1; } }
