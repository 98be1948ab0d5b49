// The gate of the peer runtime's own headers: each includes this file first. Only the runtime's units, its
// tests and benches (which define VESSIQ_PEER_INTERNAL) reach them directly; the desktop backend and the
// programs include "peer/face/peer.hpp", which opens the gate for what it declares. No include guard: every
// header checks for itself.

#if !defined(VESSIQ_PEER_INTERNAL) && !defined(VESSIQ_PEER_FACE)
#error "a header of the peer runtime's own: include \"peer/face/peer.hpp\" instead"
#endif
