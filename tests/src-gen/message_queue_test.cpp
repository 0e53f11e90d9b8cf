/*
 * Exercises a bounded first-in-first-out queue whose send fails at once when it is full and whose
 * receive waits when it is empty. The helpers create queues of Record items and pass single ints
 * through them, so a test can compare plain numbers. Because receive blocks, a test on one thread
 * must not ask for more records than it has sent; two tests bring in sender threads to cover
 * waiting and contention. The last cases call the queue functions directly to look at failed
 * creation, deletion and a null queue.
 */
#include "message_queue.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <thread>

#include "circuits.hpp"
#include "stdout_capture.hpp"

using namespace std::chrono_literals;
using zeq_test::StdoutCapture;

namespace {

struct Record {
  int value;
  char padding[12];
};

// Queues live as long as the process, as the platform's do: kept reachable here.
Message_Queue_ID_Type queues[16];
// Each newQueue call takes the next entry and none is given back, so the calls made in one process
// must stay within the 16 entries.
int queueCount = 0;

// The status check is an EXPECT, since ASSERT needs a function returning void; a failed creation
// is recorded and the handle is returned all the same.
Message_Queue_ID_Type newQueue(int length) {
  Message_Queue_ID_Type queue = nullptr;
  Create_Message_Queue_Status_Type status;
  Create_Message_Queue(length, sizeof(Record), &queue, &status);
  EXPECT_EQ(status, Create_Message_Queue_OK);
  queues[queueCount++] = queue;
  return queue;
}

Send_Message_Queue_Status_Type send(Message_Queue_ID_Type queue, int value) {
  Record record = {value, {}};
  Send_Message_Queue_Status_Type status;
  Send_Message_Queue(queue, &record, sizeof record, &status);
  return status;
}

int receive(Message_Queue_ID_Type queue) {
  // No test sends -1, so this value coming back means that nothing was received.
  Record record = {-1, {}};
  Receive_Message_Queue_Status_Type status;
  Receive_Message_Queue(queue, &record, sizeof record, &status);
  EXPECT_EQ(status, Receive_Message_Queue_OK);
  return record.value;
}

}  // namespace

TEST(MessageQueue, FullQueueRefusesAtOnceAndSilently) {
  Message_Queue_ID_Type queue = newQueue(3);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(send(queue, i), Send_Message_Queue_OK);
  StdoutCapture out;
  EXPECT_EQ(send(queue, 4), Send_Message_Queue_Failed);
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(Get_Queue_Size(queue), 3);
  // Getting 1, 2, 3 back shows that the refused fourth record overwrote nothing.
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(receive(queue), i);
}

TEST(MessageQueue, PointersComeBackToTheStartAfterOneRound) {
  Message_Queue_ID_Type queue = newQueue(4);
  for (int i = 0; i < 4; ++i) send(queue, i);
  EXPECT_EQ(queue->Write_Pointer, queue->Message_Store);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(receive(queue), i);
  EXPECT_EQ(queue->Read_Pointer, queue->Message_Store);
}

TEST(MessageQueue, OrderHoldsAcrossTheWrap) {
  Message_Queue_ID_Type queue = newQueue(4);
  int sent = 0, received = 0;
  // Batches of varying size move both pointers round the store many times.
  for (int round = 0; round < 50; ++round) {
    // Batches run 1, 2, 3, 4, 1 and so on, 123 records in all, or 30 full turns of the four-slot
    // store and three more. No batch exceeds the length, so no send is refused.
    const int batch = 1 + round % 4;
    for (int i = 0; i < batch; ++i) ASSERT_EQ(send(queue, sent++), Send_Message_Queue_OK);
    for (int i = 0; i < batch; ++i) ASSERT_EQ(receive(queue), received++);
  }
  EXPECT_EQ(Get_Queue_Size(queue), 0);
  EXPECT_EQ(queue->Read_Pointer, queue->Write_Pointer);
}

TEST(MessageQueue, SizeFollowsSendsAndReceives) {
  Message_Queue_ID_Type queue = newQueue(5);
  EXPECT_EQ(Get_Queue_Size(queue), 0);
  for (int i = 0; i < 5; ++i) send(queue, i);
  EXPECT_EQ(Get_Queue_Size(queue), 5);
  for (int left = 4; left >= 0; --left) {
    receive(queue);
    EXPECT_EQ(Get_Queue_Size(queue), left);
  }
}

TEST(MessageQueue, ReceiveOnEmptyQueueWaitsForTheNextSend) {
  Message_Queue_ID_Type queue = newQueue(2);
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    std::this_thread::sleep_for(200ms);
    // The flag is set before the send; set afterwards, the receiver could wake and check it too
    // early.
    sent = true;
    send(queue, 42);
  });
  EXPECT_EQ(receive(queue), 42);
  EXPECT_TRUE(sent);
  sender.join();
}

TEST(MessageQueue, ManySendersOneReceiverLoseNothing) {
  Message_Queue_ID_Type queue = newQueue(8);
  constexpr int perSender = 2000;
  std::vector<std::thread> senders;
  for (int s = 0; s < 3; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < perSender;) {
        // A value encodes its sender and position: 4003 is record 3 of sender 2. The position
        // advances only after a successful send, so a refused record is tried again.
        if (send(queue, s * perSender + i) == Send_Message_Queue_OK) {
          ++i;
        } else {
          std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
      }
    });
  }
  std::vector<int> lastOf(3, -1);
  // Positions rise strictly and stay below 2000, so 6000 receives that pass mean each record came
  // exactly once. A lost record would leave the last receive waiting.
  for (int n = 0; n < 3 * perSender; ++n) {
    const int value = receive(queue);
    const int sender = value / perSender;
    ASSERT_GT(value % perSender, lastOf[sender]) << "each sender's records stay in order";
    lastOf[sender] = value % perSender;
  }
  for (auto& s : senders) s.join();
  EXPECT_EQ(Get_Queue_Size(queue), 0);
}

TEST(MessageQueue, StoreThatCannotBeAllocatedFailsTheCreation) {
  zeq_test::openSendCircuits();
  StdoutCapture out;
  // Queue and status start with the opposite of the expected results, so the checks prove that
  // both are written.
  Message_Queue_ID_Type queue = reinterpret_cast<Message_Queue_ID_Type>(1);
  Create_Message_Queue_Status_Type status = Create_Message_Queue_OK;
  Create_Message_Queue(INT_MAX, INT_MAX, &queue, &status);
  EXPECT_EQ(queue, nullptr);
  EXPECT_EQ(status, Create_Message_Queue_Failed);
  EXPECT_THAT(out.text(),
              ::testing::MatchesRegex("\\$4_GENERIC~Level1/[0-9]+ [0-9]+:Create_Message_Queue - ERROR qData <= 0\n"));
}

TEST(MessageQueue, DeleteReportsOkAndTheQueueStillWorks) {
  Message_Queue_ID_Type queue = newQueue(2);
  Delete_Message_Queue_Status_Type status = Delete_Message_Queue_Failed;
  Delete_Message_Queue(queue, &status);
  EXPECT_EQ(status, Delete_Message_Queue_OK);
  EXPECT_EQ(send(queue, 5), Send_Message_Queue_OK);
  EXPECT_EQ(receive(queue), 5);
}

// A queue that could not be created: every operation fails at once, a receive without waiting.
TEST(MessageQueue, NoQueueRefusesEverythingAtOnce) {
  int value = 7;
  Send_Message_Queue_Status_Type sent = Send_Message_Queue_OK;
  Send_Message_Queue(nullptr, &value, sizeof value, &sent);
  EXPECT_EQ(sent, Send_Message_Queue_Failed);
  Receive_Message_Queue_Status_Type received = Receive_Message_Queue_OK;
  Receive_Message_Queue(nullptr, &value, sizeof value, &received);
  EXPECT_EQ(received, Receive_Message_Queue_Failed);
  EXPECT_EQ(value, 7);
  EXPECT_EQ(Get_Queue_Size(nullptr), 0);
  Delete_Message_Queue_Status_Type deleted = Delete_Message_Queue_OK;
  Delete_Message_Queue(nullptr, &deleted);
  EXPECT_EQ(deleted, Delete_Message_Queue_Failed);
}
