// One operation per game: the registry, its publication, the end of a download's entries, and the command
// loop's own ends.

#include "handlers_support.hpp"
#include "log/capture.hpp"
#include "rt/race.hpp"

namespace vessiq::peer::testing {
namespace {

class OperationRegistryTest : public HandlersTest {
 public:
  // Counting drains the whole queue through take_events, so events of other kinds are lost and a
  // second call starts from zero.
  std::size_t operation_changes() {
    std::size_t n = 0;
    for (const auto& e : take_events())
      n += e.starts_with("ActiveOperationsChanged") ? 1 : 0;
    return n;
  }
  // Gives nullopt for a game without an operation, which lets a test compare absence and kind with
  // the same EXPECT_EQ.
  std::optional<OperationKind> kind_of(const std::string& id) {
    return run([&]() -> rt::Task<std::optional<OperationKind>> {
      const auto map = co_await ctx_.operations->operations();
      const auto it = map.find(id);
      co_return it == map.end() ? std::nullopt : std::optional(it->second);
    }());
  }
};

// The context and sender are taken by value, so each of the many stored coroutines owns what it
// uses while they run together.
rt::Task<bool> begin_on(PeerCtx ctx, EventSender tx) {
  co_return co_await ctx.operations->begin_operation(tx, "g", OperationKind::Installing);
}

TEST_F(OperationRegistryTest, OfAHundredConcurrentBeginsExactlyOneWinsAndPublishesOnce) {
  for (int round = 0; round < 5; ++round) {
    // Frees "g" from the previous round's winner; in the first round there is nothing to end. The
    // events are then dropped so that the count below sees the begins alone.
    run(ctx_.operations->end_operation(tx_, "g"));
    take_events();
    std::vector<rt::Task<bool>> calls;
    for (int i = 0; i < 100; ++i)
      calls.push_back(begin_on(ctx_, tx_));
    const auto results = run(rt::join_all(std::move(calls)));
    // The other 99 calls must return false, and the single change event shows that the losers
    // publish nothing.
    EXPECT_EQ(std::ranges::count(results, true), 1);
    EXPECT_EQ(operation_changes(), 1u);
  }
}

TEST_F(OperationRegistryTest, BeginRefusesAnyKindAndEndPublishesOnlyARemoval) {
  EXPECT_TRUE(run(ctx_.operations->begin_operation(tx_, "g", OperationKind::Uninstalling)));
  // The running operation blocks one of a different kind too, and the refusal adds no event to the
  // list checked next.
  EXPECT_FALSE(run(ctx_.operations->begin_operation(tx_, "g", OperationKind::Downloading)));
  EXPECT_EQ(take_events(), (std::vector<std::string>{"ActiveOperationsChanged(g:Uninstalling)"}));
  run(ctx_.operations->end_operation(tx_, "g"));
  // The second end finds no entry, so the two calls together publish one empty list.
  run(ctx_.operations->end_operation(tx_, "g"));
  EXPECT_EQ(take_events(), (std::vector<std::string>{"ActiveOperationsChanged()"}));
}

// Goes through the three states a transition can meet: no operation, an operation of another kind,
// and a download. The first two are refused with different warnings.
TEST_F(OperationRegistryTest, TransitionChangesOnlyADownloadInPlace) {
  log::ScopedCapture logs;
  EXPECT_FALSE(run(ctx_.operations->transition_download_to_install(tx_, "g", OperationKind::Installing)));
  EXPECT_TRUE(logs->contains(log::Level::Warn, "vessiq_peer::handlers",
                             "Cannot transition g from download to install; operation is not active"));
  run(ctx_.operations->begin_operation(tx_, "g", OperationKind::Uninstalling));
  EXPECT_FALSE(run(ctx_.operations->transition_download_to_install(tx_, "g", OperationKind::Installing)));
  EXPECT_TRUE(
      logs->contains(log::Level::Warn, "vessiq_peer::handlers",
                     "Cannot transition g from download to install; current operation is Uninstalling"));
  run(ctx_.operations->begin_operation(tx_, "h", OperationKind::Downloading));
  take_events();
  EXPECT_TRUE(run(ctx_.operations->transition_download_to_install(tx_, "h", OperationKind::Updating)));
  // The event carries the full list, not just the changed game. It also proves that the refused
  // transition left "g" as Uninstalling.
  EXPECT_EQ(take_events(), (std::vector<std::string>{"ActiveOperationsChanged(g:Uninstalling,h:Updating)"}));
}

// In the first half neither the operation's kind nor the recorded token belongs to the finishing
// download, so both entries stay and nothing is published. In the second half both match and both
// go.
TEST_F(OperationRegistryTest, FinishingADownloadLeavesAnotherOperationAndAnotherDownloadsToken) {
  const rt::CancellationToken ours;
  const rt::CancellationToken theirs;
  run(ctx_.operations->begin_operation(tx_, "g", OperationKind::Installing));
  run(ctx_.operations->record_download("g", ActiveDownload{theirs, {}}));
  take_events();
  run(ctx_.operations->finish_download_operation(tx_, "g", ours));
  EXPECT_EQ(kind_of("g"), OperationKind::Installing);
  EXPECT_TRUE(take_events().empty());
  EXPECT_TRUE(run(ctx_.operations->download_token("g")).has_value());

  run(ctx_.operations->end_operation(tx_, "g"));
  run(ctx_.operations->begin_operation(tx_, "g", OperationKind::Downloading));
  // From here on the token recorded for "g" is `ours`, the one passed to the finish below.
  run(ctx_.operations->record_download("g", ActiveDownload{ours, {}}));
  take_events();
  run(ctx_.operations->finish_download_operation(tx_, "g", ours));
  EXPECT_EQ(kind_of("g"), std::nullopt);
  EXPECT_EQ(take_events(), (std::vector<std::string>{"ActiveOperationsChanged()"}));
  EXPECT_FALSE(run(ctx_.operations->download_token("g")).has_value());
  // Finishing only forgets the token; it does not cancel it, so holders of a copy get no signal.
  EXPECT_FALSE(ours.is_cancelled());
}

TEST_F(OperationRegistryTest, CatalogueIsExactAndEmptyMeansNothing) {
  EXPECT_TRUE(run(handlers::is_catalog_game(ctx_, "g")));
  EXPECT_FALSE(run(handlers::is_catalog_game(ctx_, "G")));
  // An empty catalogue must refuse every game rather than count as having no restriction.
  run([&]() -> rt::Task<void> { (co_await ctx_.catalog->write())->clear(); }());
  EXPECT_FALSE(run(handlers::is_catalog_game(ctx_, "g")));
}

// Owning the context, sender and receiver in this frame keeps them alive for as long as the loop
// runs. Default parts are enough because these tests send no command.
rt::Task<Result<void>> loop(PeerCtx ctx, EventSender tx, CommandReceiver commands) {
  co_return co_await handlers::command_loop(ctx, tx, commands, handlers::HandlerParts{});
}

TEST_F(OperationRegistryTest, LoopFailsWhenTheSendersGoFirstAndEndsQuietlyOnShutdown) {
  {
    auto [commands, receiver] = rt::unbounded_channel<PeerCommand>();
    { auto gone = std::move(commands); }
    const auto failed = run(loop(ctx_, tx_, std::move(receiver)));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().chain(), "peer command channel closed unexpectedly");
  }
  // With shutdown already cancelled the loop must succeed in both situations: first with a living
  // sender, then with the sender gone. The second shows that shutdown takes precedence over the
  // closed-channel error.
  ctx_.shutdown.cancel();
  auto [commands, receiver] = rt::unbounded_channel<PeerCommand>();
  EXPECT_TRUE(run(loop(ctx_, tx_, std::move(receiver))));
  auto [gone_commands, gone_receiver] = rt::unbounded_channel<PeerCommand>();
  { auto gone = std::move(gone_commands); }
  EXPECT_TRUE(run(loop(ctx_, tx_, std::move(gone_receiver))));
  (void)commands;
}

TEST_F(OperationRegistryTest, CancelOfAnInactiveDownloadOnlyWarns) {
  log::ScopedCapture logs;
  run(handlers::handle_cancel_download(ctx_, "g"));
  EXPECT_TRUE(logs->contains(log::Level::Warn, "vessiq_peer::handlers",
                             "Ignoring cancel request for inactive download g"));
  const rt::CancellationToken token;
  // No operation is begun here: the recorded token alone makes the download cancellable.
  run(ctx_.operations->record_download("g", ActiveDownload{token, {}}));
  run(handlers::handle_cancel_download(ctx_, "g"));
  // Cancelling twice does no harm. The token is passed as a copy, so the check below also shows
  // that copies share their cancelled state.
  run(handlers::handle_cancel_download(ctx_, "g"));
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_TRUE(logs->contains(log::Level::Info, "vessiq_peer::handlers", "Cancelling download for game g"));
  // The cancel handler publishes nothing by itself; in a real download the events come from the
  // task that ends.
  EXPECT_TRUE(take_events().empty());
}

}  // namespace
}  // namespace vessiq::peer::testing
