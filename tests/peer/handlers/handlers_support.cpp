#include "handlers_support.hpp"

#include <fstream>

namespace vessiq::peer::testing {

namespace {

// An empty list gives an empty string, so a library without games is described as
// "LocalLibraryChanged()".
std::string ids(const std::vector<db::Game>& games) {
  std::string out;
  for (const auto& game : games)
    out += (out.empty() ? "" : ",") + game.id;
  return out;
}

// The state is taken by value, so the coroutine frame keeps it alive even after the AnsweringPeer
// that led to it is gone.
rt::Task<void> answer_stream(std::shared_ptr<AnsweringPeer::State> state, quic::Stream stream) {
  quic::FrameReader reader(std::move(stream.recv));
  auto frame = co_await quic::read_one_frame(reader);
  // A stream that yields no frame leaves no trace in requests or arrivals.
  if (!frame)
    co_return;
  auto request = proto::Request::decode(std::move(*frame));
  std::optional<std::string> answer;
  {
    // One lock covers the number, the answer and the request, so arrivals[i] always belongs to
    // requests[i]. The answer callback runs under this lock and must not call requests() or
    // arrivals() of the same peer, because the mutex is not recursive.
    std::lock_guard lock(state->mutex);
    // The increment comes first, so a counter starting at 0 gives the first request 1, and 0 marks
    // a peer without a sequence. Two peers sharing a counter might record {1, 3} and {2}, which
    // shows how their requests interleaved.
    state->arrivals.push_back(state->sequence ? ++*state->sequence : 0);
    // The callback has to see the request before the next line moves it away.
    answer = state->answer(request);
    state->requests.push_back(std::move(request));
  }
  // The lock's scope has ended here, so the mutex is not held across a suspension, after which a
  // coroutine may resume on another thread.
  quic::FrameWriter writer(std::move(stream.send));
  if (answer)
    (void)co_await writer.send(*answer);
  (void)co_await writer.close();
}

rt::Task<void> answer_connection(std::shared_ptr<AnsweringPeer::State> state, quic::Connection connection) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto stream = co_await connection.accept_bi();
    if (!stream)
      co_return;
    // Each stream gets its own task, so one that is slow to send its frame does not hold up the
    // next accept.
    rt::spawn(executor, answer_stream(state, std::move(*stream)));
  }
}

// Sharing ownership of the server keeps it alive while accept is pending, even when the
// AnsweringPeer has already dropped its own pointer.
rt::Task<void> accept_connections(std::shared_ptr<AnsweringPeer::State> state,
                                  std::shared_ptr<quic::Server> server) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto connection = co_await server->accept();
    if (!connection)
      co_return;
    rt::spawn(executor, answer_connection(state, std::move(*connection)));
  }
}

// Errors come back as a Result rather than an exception. The copy overwrites the shared error
// code, so its outcome alone decides.
Result<void> copy_tree(const fs::path& from, const fs::path& to) {
  std::error_code error;
  fs::create_directories(to, error);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing, error);
  if (error)
    return fail("copy failed: {}", error.message());
  return {};
}

// The raw `fake` pointer must outlive the task. The call is recorded before the token is checked,
// so a download cancelled beforehand still appears in `calls` but sends no begin event.
rt::Task<Result<void>> fake_download(FakeDownload* fake, std::string id,
                                     std::vector<db::GameFileDescription> files, fs::path game_dir,
                                     std::vector<proto::SocketAddr> peers, handlers::FilePeers file_peers,
                                     EventSender tx, rt::CancellationToken cancel) {
  {
    std::lock_guard lock(fake->mutex);
    fake->calls.push_back({id, std::move(files), std::move(peers), std::move(file_peers)});
  }
  if (cancel.is_cancelled())
    co_return fail("download cancelled for game {}", id);
  emit_event(tx, events::DownloadGameFilesBegin{id});
  switch (fake->mode) {
    case FakeDownload::Mode::Copy: {
      // The job refers to variables in this coroutine's frame, which stays in place because the
      // coroutine is suspended until the blocking copy returns.
      auto job = [&] { return copy_tree(fake->source / id, game_dir / id); };
      co_return co_await rt::spawn_blocking(std::move(job));
    }
    case FakeDownload::Mode::Fail:
      co_return fail("chunk transfer failed for game {}", id);
    case FakeDownload::Mode::WaitForCancel:
      co_await cancel.cancelled();
      // The error code keeps remove_all from throwing; a folder that was never made is not an
      // error either.
      std::error_code ignored;
      fs::remove_all(game_dir / id, ignored);
      co_return fail("download cancelled for game {}", id);
  }
  co_return fail("unknown mode");
}

// The temporary stream is flushed and closed at the end of its statement, so the content can be
// read as soon as the function returns.
void write_file(const fs::path& file, std::string_view content) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

}  // namespace

std::string describe(const PeerEvent& event) {
  std::string out(event.name());
  // The branches run from special to general and their order matters. InstallGameBegin and
  // GotGameFiles also have an id, so the id branch would drop their extra detail if it came first;
  // the same holds for events with a reason. An event that fits no branch is shown by its bare
  // name.
  std::visit(
      [&out](const auto& e) {
        using Event = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<Event, events::LocalLibraryChanged> ||
                      std::is_same_v<Event, events::ListGames>) {
          out += "(" + ids(e.games) + ")";
        } else if constexpr (std::is_same_v<Event, events::ActiveOperationsChanged>) {
          std::string list;
          for (const auto& op : e.operations)
            list += (list.empty() ? "" : ",") + op.id + ":" + std::string(operation_kind_name(op.operation));
          out += "(" + list + ")";
        } else if constexpr (std::is_same_v<Event, events::InstallGameBegin>) {
          out += "(" + e.id + "," + std::string(install_operation_name(e.operation)) + ")";
        } else if constexpr (std::is_same_v<Event, events::GotGameFiles>) {
          out += "(" + e.id + "," + std::to_string(e.file_descriptions.size()) + ")";
        } else if constexpr (requires { e.reason; }) {
          // An empty reason leaves no colon behind: "DownloadGameFilesFailed(g)" against
          // "InstallGameFailed(g: some reason)".
          out += "(" + e.id + (e.reason.empty() ? "" : ": " + e.reason) + ")";
        } else if constexpr (requires { e.id; }) {
          out += "(" + e.id + ")";
        }
      },
      event.value);
  return out;
}

AnsweringPeer::AnsweringPeer(rt::Runtime& runtime, Answer answer, std::shared_ptr<std::atomic<int>> sequence)
    : state_(std::make_shared<State>()) {
  state_->answer = std::move(answer);
  state_->sequence = std::move(sequence);
  // Port 0 lets the system pick a free port, so several peers can run side by side; the port
  // really chosen is read back through local_address().
  auto server = quic::Server::bind(runtime.executor(), shared_network()->identity,
                                   quic::SocketAddr(asio::ip::make_address_v4("127.0.0.1"), 0),
                                   shared_network()->server);
  EXPECT_TRUE(server) << server.error().chain();
  server_ = std::make_shared<quic::Server>(std::move(*server));
  addr_ = net::from_endpoint(server_->local_address());
  rt::spawn(runtime.executor(), accept_connections(state_, server_));
}

AnsweringPeer::~AnsweringPeer() {
  server_->close();
}

// Returns a copy made under the lock, so a caller can walk it while stream tasks go on appending.
std::vector<proto::Request> AnsweringPeer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::vector<int> AnsweringPeer::arrivals() const {
  std::lock_guard lock(state_->mutex);
  return state_->arrivals;
}

std::string get_game_answer(const std::string& id, std::vector<db::GameFileDescription> files) {
  proto::Response response = proto::Response::GetGame{id, std::move(files)};
  const auto bytes = response.encode();
  return std::string(bytes.view());
}

// The returned function keeps a raw `this`, so the object must stay put while the function or a
// task made from it exists. The mode and source are read when the download runs, not here.
handlers::OrchestrateDownload FakeDownload::function() {
  return [this](std::string id, std::vector<db::GameFileDescription> files, fs::path game_dir,
                std::vector<proto::SocketAddr> peers, handlers::FilePeers file_peers, EventSender tx,
                rt::CancellationToken cancel) {
    return fake_download(this, std::move(id), std::move(files), std::move(game_dir), std::move(peers),
                         std::move(file_peers), std::move(tx), std::move(cancel));
  };
}

HandlersTest::HandlersTest() {
  // The catalogue holds just "g", "h" and "k"; a test that needs a game outside it uses another
  // id, such as "x".
  ctx_ = make_peer_ctx(game_dir(), state_dir(), make_shared_lock<PeerDb>(), unpacker_,
                       make_shared_lock<CatalogIds>({"g", "h", "k"}), "0123456789abcdef0123456789abcdef",
                       rt::CancellationToken(), shared_network());
}

HandlersTest::~HandlersTest() {
  // The order matters: cancelling lets tasks that watch the shutdown token end, and closing the
  // tracker lets its wait complete. This happens in the destructor's body, before members that the
  // tasks may still use, such as fake_, are destroyed.
  ctx_.shutdown.cancel();
  ctx_.task_tracker.close();
  runtime_.block_on(rt::timeout(std::chrono::seconds(20), ctx_.task_tracker.wait()));
}

void HandlersTest::make_game(const std::string& id, const fs::path& dir) const {
  const auto game = (dir.empty() ? game_dir() : dir) / id;
  fs::create_directories(game);
  // The "nobody" in account_name.txt is a marker: after an install it tells whether the command's
  // account name was written over it.
  install_test::write_tar(game / "a0.ovk", {{"bin/game.exe", "exe"}, {"account_name.txt", "nobody"}});
  write_file(game / "version.ini", "20240101");
}

void HandlersTest::add_peer(const std::string& peer_id, const proto::SocketAddr& addr,
                            const std::string& game, std::optional<std::string> version,
                            std::optional<std::vector<db::GameFileDescription>> files) {
  // The lambda captures by reference, and both it and the captured arguments outlive the coroutine
  // because run blocks until it is done. The write lock is held throughout, so find must meet the
  // entry just upserted.
  run([&]() -> rt::Task<void> {
    auto table = co_await ctx_.peer_db->write();
    table->upsert_peer(peer_id, addr);
    auto* entry = table->find(peer_id);
    entry->has_snapshot = true;
    entry->games[game] = summary(game, db::Availability::Ready, std::move(version));
    if (files)
      entry->game_files[game] = std::move(*files);
  }());
}

AnsweringPeer& HandlersTest::sink() {
  if (!sink_)
    sink_ = std::make_unique<AnsweringPeer>(runtime_, [](const proto::Request&) { return std::nullopt; });
  return *sink_;
}

void HandlersTest::load_library() {
  const auto loaded = run(handlers::load_local_game_db(ctx_, tx_, false));
  ASSERT_TRUE(loaded) << loaded.error().chain();
  // Settling comes before the events are dropped; otherwise a late event of this first scan could
  // turn up in the test's own trace.
  ASSERT_TRUE(settle());
  take_events();
}

bool HandlersTest::settle(std::size_t running) {
  // 4000 rounds of 5 ms make the twenty seconds. A timeout is only reported through the return
  // value, so callers have to assert it.
  for (int i = 0; i < 4000; ++i) {
    if (ctx_.task_tracker.len() <= running)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

std::vector<std::string> HandlersTest::take_events() {
  auto out = std::move(pending_);
  // A moved-from vector has an unspecified content, so it is cleared explicitly before wait_for
  // fills it again.
  pending_.clear();
  while (auto event = rx_.try_recv())
    out.push_back(describe(*event));
  return out;
}

// Nothing is consumed: the result is a copy and the events stay in pending_ for take_events. An
// event parked by an earlier wait therefore satisfies a later one with the same prefix at once.
// After 2000 rounds of 5 ms it returns what has arrived, without failing the test.
std::vector<std::string> HandlersTest::wait_for(std::string_view prefix) {
  for (int i = 0; i < 2000; ++i) {
    while (auto event = rx_.try_recv())
      pending_.push_back(describe(*event));
    if (std::ranges::any_of(pending_, [&](const std::string& e) { return e.starts_with(prefix); }))
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pending_;
}

}  // namespace vessiq::peer::testing
