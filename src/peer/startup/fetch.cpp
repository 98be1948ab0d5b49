#include "peer/startup/fetch.hpp"

#include "peer/handlers/download.hpp"
#include "peer/handlers/file_list.hpp"
#include "peer/startup/parts.hpp"

namespace vessiq::peer::startup {

namespace {

// Every peer is entered as offering the downloaded game, as its library would say.
rt::Task<SharedPeerDb> offering_peers(const std::vector<proto::SocketAddr>& peers, const std::string& game) {
  auto peer_db = make_shared_lock<PeerDb>();
  auto table = co_await peer_db->write();
  for (const auto& addr : peers) {
    const std::string id = "addr-" + addr.to_string();
    table->upsert_peer(id, addr);
    proto::GameSummary summary;
    summary.id = game;
    summary.name = game;
    summary.downloaded = true;
    table->find(id)->games[game] = std::move(summary);
  }
  co_return peer_db;
}

// The merged newest-version file list, as the launcher is sent it.
rt::Task<Result<std::vector<db::GameFileDescription>>> gather_file_list(net::SharedNetwork network,
                                                                        std::vector<proto::SocketAddr> peers,
                                                                        std::string game,
                                                                        SharedPeerDb peer_db) {
  auto [tx, rx] = rt::unbounded_channel<PeerEvent>();
  co_await handlers::fetch_game_files_from_peers(std::move(network), std::move(peers), game,
                                                 std::move(peer_db), tx);
  auto event = rx.try_recv();
  auto* files = event ? std::get_if<events::GotGameFiles>(&event->value) : nullptr;
  if (files == nullptr)
    co_return fail("no peer sent the file list of {}", game);
  co_return std::move(files->file_descriptions);
}

}  // namespace

rt::Task<Result<void>> fetch_game(net::SharedNetwork network, std::string game,
                                  std::vector<proto::SocketAddr> peers, std::filesystem::path game_dir,
                                  rt::CancellationToken cancel) {
  auto peer_db = co_await offering_peers(peers, game);
  VESSIQ_CO_TRY_ASSIGN(auto listed, co_await gather_file_list(network, peers, game, peer_db));
  VESSIQ_CO_TRY_ASSIGN(auto settled, co_await handlers::settle_file_sizes(peer_db, game));
  auto files = handlers::files_to_download(std::move(listed), std::move(settled.validated_files));
  auto [tx, rx] = rt::unbounded_channel<PeerEvent>();
  co_return co_await quic_download(std::move(network))(std::move(game), std::move(files), std::move(game_dir),
                                                       std::move(settled.trusted_peers),
                                                       std::move(settled.file_peers), tx, std::move(cancel));
}

}  // namespace vessiq::peer::startup
