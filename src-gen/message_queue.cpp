/*
 * Fixed-size message queue for threads of one process: a ring of equal slots in one heap block,
 * guarded by two semaphores. Access_Semaphore, created with one token, serialises work on Count
 * and the two pointers, while Count_Semaphore carries a token for each stored message and is what
 * a receiver blocks on. A send copies into the slot at Write_Pointer and then posts a token; a
 * receive takes a token first and then copies from Read_Pointer, so messages leave in the order
 * they came. A full queue refuses a message at once, whereas an empty one makes the receiver wait
 * without limit.
 */
#include "message_queue.hpp"

#include <cstdlib>
#include <cstring>

#include "apos_log.hpp"
#include "osl004_apos.hpp"

// Moves a ring pointer on by one slot, wrapping after the last. With 3 slots of 4 bytes lastSlot
// is at offset 8, so the offsets run 0, 4, 8, 0. The caller holds Access_Semaphore.
static void advance(const Message_Queue_Type* queue, unsigned char*& pointer) {
  const unsigned char* lastSlot =
      queue->Message_Store + static_cast<size_t>(queue->Queue_Length - 1) * static_cast<size_t>(queue->Message_Length);
  if (pointer < lastSlot) {
    pointer += queue->Message_Length;
  } else {
    pointer = queue->Message_Store;
  }
}

void Create_Message_Queue(int Queue_Length, int Message_Length, Message_Queue_ID_Type* QID,
                          Create_Message_Queue_Status_Type* Create_Message_Queue_Status) {
  *QID = nullptr;
  *Create_Message_Queue_Status = Create_Message_Queue_Failed;

  auto* queue = static_cast<Message_Queue_Type*>(malloc(sizeof(Message_Queue_Type)));
  if (queue == nullptr) {
    APOS_Diagnostic(ZEQ_DIAGNOSTIC(QUEUE_WITHOUT_RECORD));
    return;
  }
  const bool lengthsValid = Queue_Length > 0 && Message_Length > 0;
  // A zero or negative length takes the same path as a failed malloc. Both factors are widened
  // before multiplying, so the product does not overflow an int.
  auto* store = lengthsValid ? static_cast<unsigned char*>(
                                   malloc(static_cast<size_t>(Queue_Length) * static_cast<size_t>(Message_Length)))
                             : nullptr;
  if (store == nullptr) {
    free(queue);  // nothing refers to the record yet
    APOS_Diagnostic(ZEQ_DIAGNOSTIC(QUEUE_WITHOUT_STORE));
    return;
  }
  Create_Semaphore_Status_Type semaphoreStatus;
  // Starts at 0 because no message is stored yet. Create_Semaphore ignores its maximum, so it is
  // the Count check in Send_Message_Queue that keeps the tokens within Queue_Length.
  Create_Semaphore(0, Queue_Length, Queuing_Discipline_FIFO, &queue->Count_Semaphore, &semaphoreStatus);
  if (semaphoreStatus != Create_Semaphore_OK) {
    APOS_Diagnostic(ZEQ_DIAGNOSTIC(QUEUE_COUNT_SEMAPHORE_NOT_CREATED, semaphoreStatus));
    free(store);
    free(queue);
    return;
  }
  Create_Semaphore(1, 1, Queuing_Discipline_FIFO, &queue->Access_Semaphore, &semaphoreStatus);
  if (semaphoreStatus != Create_Semaphore_OK) {
    APOS_Diagnostic(ZEQ_DIAGNOSTIC(QUEUE_ACCESS_SEMAPHORE_NOT_CREATED, semaphoreStatus));
    free(store);
    free(queue);
    return;
  }
  queue->Count = 0;
  queue->Queue_Length = Queue_Length;
  queue->Message_Length = Message_Length;
  // Equal pointers mean either an empty or a full ring; Count tells the two apart.
  queue->Read_Pointer = queue->Write_Pointer = queue->Message_Store = store;

  *QID = queue;
  *Create_Message_Queue_Status = Create_Message_Queue_OK;
}

// A null ID stands for no queue (one that could not be created): every operation on it fails,
// and a receive does so at once, since nothing could ever arrive.

void Delete_Message_Queue(Message_Queue_ID_Type QID, Delete_Message_Queue_Status_Type* Delete_Message_Queue_Status) {
  *Delete_Message_Queue_Status = Delete_Message_Queue_Failed;
  if (QID == nullptr) return;
  Delete_Semaphore_Status_Type semaphoreStatus;
  // Delete_Semaphore refuses every ID, so the branch below is the one taken.
  Delete_Semaphore(QID->Count_Semaphore, &semaphoreStatus);
  if (semaphoreStatus != Delete_Semaphore_OK) {
    // The semaphores cannot be deleted, so the queue stays in use and nothing is released.
    *Delete_Message_Queue_Status = Delete_Message_Queue_OK;
    return;
  }
  Delete_Semaphore(QID->Access_Semaphore, &semaphoreStatus);
  if (semaphoreStatus != Delete_Semaphore_OK) return;
  free(QID->Message_Store);
  free(QID);
  *Delete_Message_Queue_Status = Delete_Message_Queue_OK;
}

void Send_Message_Queue(Message_Queue_ID_Type QID, void* Message_Address, int Message_Length,
                        Send_Message_Queue_Status_Type* Send_Message_Queue_Status) {
  *Send_Message_Queue_Status = Send_Message_Queue_Failed;
  if (QID == nullptr) return;
  Time_Type forever = APOS_INFINITE_TIME;
  Wait_For_Semaphore_Status_Type waitStatus;
  Wait_For_Semaphore(QID->Access_Semaphore, &forever, &waitStatus);
  if (waitStatus != Wait_For_Semaphore_OK) {
    APOS_Diagnostic(ZEQ_DIAGNOSTIC(QUEUE_SEND_ACCESS_FAILED, waitStatus));
    return;
  }
  Post_Semaphore_Status_Type postStatus;
  // When the ring is full the message is dropped without a diagnostic, and the status stays
  // Send_Message_Queue_Failed.
  if (QID->Count < QID->Queue_Length) {
    memcpy(QID->Write_Pointer, Message_Address, static_cast<size_t>(Message_Length));
    // Moves a whole slot, however few bytes were copied.
    advance(QID, QID->Write_Pointer);
    QID->Count += 1;
    // Posted after the copy and while access is still held: a receiver woken here waits for
    // Access_Semaphore until the send is done.
    Post_Semaphore(QID->Count_Semaphore, &postStatus);
    if (postStatus == Post_Semaphore_OK) *Send_Message_Queue_Status = Send_Message_Queue_OK;
  }
  // Reached on the full path too; without it every later operation on the queue would block.
  Post_Semaphore(QID->Access_Semaphore, &postStatus);
}

void Receive_Message_Queue(Message_Queue_ID_Type QID, void* Buffer_Address, int Buffer_Length,
                           Receive_Message_Queue_Status_Type* Receive_Message_Queue_Status) {
  *Receive_Message_Queue_Status = Receive_Message_Queue_Failed;
  if (QID == nullptr) return;
  Time_Type forever = APOS_INFINITE_TIME;
  Wait_For_Semaphore_Status_Type waitStatus;
  // The token must come before access: a receiver waiting on an empty queue with access held would
  // shut out the sender it waits for.
  Wait_For_Semaphore(QID->Count_Semaphore, &forever, &waitStatus);
  if (waitStatus != Wait_For_Semaphore_OK) {
    APOS_Diagnostic(ZEQ_DIAGNOSTIC(QUEUE_RECEIVE_COUNT_FAILED, waitStatus));
    return;
  }
  Wait_For_Semaphore(QID->Access_Semaphore, &forever, &waitStatus);
  if (waitStatus != Wait_For_Semaphore_OK) {
    APOS_Diagnostic(ZEQ_DIAGNOSTIC(QUEUE_RECEIVE_ACCESS_FAILED, waitStatus));
    // The message stays where it is: its token goes back, so that the next receive takes it
    // rather than finding one token fewer than messages for ever.
    Post_Semaphore_Status_Type postStatus;
    Post_Semaphore(QID->Count_Semaphore, &postStatus);
    return;
  }
  // The token taken above guarantees a stored message, so Count needs no check here.
  memcpy(Buffer_Address, QID->Read_Pointer, static_cast<size_t>(Buffer_Length));
  advance(QID, QID->Read_Pointer);
  QID->Count -= 1;
  Post_Semaphore_Status_Type postStatus;
  Post_Semaphore(QID->Access_Semaphore, &postStatus);
  if (postStatus == Post_Semaphore_OK) *Receive_Message_Queue_Status = Receive_Message_Queue_OK;
}

// The result is a snapshot that other threads may change as soon as access is released. 0 also
// stands for a null ID or a failed wait, not just an empty queue.
int Get_Queue_Size(Message_Queue_ID_Type QID) {
  if (QID == nullptr) return 0;
  Time_Type forever = APOS_INFINITE_TIME;
  Wait_For_Semaphore_Status_Type waitStatus;
  Wait_For_Semaphore(QID->Access_Semaphore, &forever, &waitStatus);
  if (waitStatus != Wait_For_Semaphore_OK) {
    APOS_Diagnostic(ZEQ_DIAGNOSTIC(QUEUE_SIZE_ACCESS_FAILED, waitStatus));
    return 0;
  }
  const int count = QID->Count;
  Post_Semaphore_Status_Type postStatus;
  Post_Semaphore(QID->Access_Semaphore, &postStatus);
  return count;
}
