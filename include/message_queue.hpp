// Bounded FIFO queues of fixed-size messages between threads. Senders never wait for room;
// receivers wait for ever for a message.
#pragma once

// Describes a queue by a record holding two semaphore IDs, a message count, the two sizes and byte
// pointers for storage. The handle is a plain pointer to that record: creation hands it out
// through QID, and the other operations take it. Outcomes come back through a status
// out-parameter, except for the size query, which returns its number directly.
struct Message_Queue_Type;
typedef Message_Queue_Type* Message_Queue_ID_Type;

enum Create_Message_Queue_Status_Type : int { Create_Message_Queue_OK = 0, Create_Message_Queue_Failed = 1 };
enum Delete_Message_Queue_Status_Type : int { Delete_Message_Queue_OK = 0, Delete_Message_Queue_Failed = 1 };
// One failure value covers every cause, so this status alone cannot tell a full queue from another
// error.
enum Send_Message_Queue_Status_Type : int { Send_Message_Queue_OK = 0, Send_Message_Queue_Failed = 1 };
enum Receive_Message_Queue_Status_Type : int { Receive_Message_Queue_OK = 0, Receive_Message_Queue_Failed = 1 };

struct Message_Queue_Type {
  int Count_Semaphore;   // one token per stored message
  int Access_Semaphore;  // the queue's lock
  int Count;
  int Queue_Length;
  int Message_Length;
  // A byte pointer, so the next message lies Message_Length further on, not 1.
  unsigned char* Read_Pointer;
  unsigned char* Write_Pointer;
  unsigned char* Message_Store;
};

void Create_Message_Queue(int Queue_Length, int Message_Length, Message_Queue_ID_Type* QID,
                          Create_Message_Queue_Status_Type* Create_Message_Queue_Status);
void Delete_Message_Queue(Message_Queue_ID_Type QID, Delete_Message_Queue_Status_Type* Delete_Message_Queue_Status);
void Send_Message_Queue(Message_Queue_ID_Type QID, void* Message_Address, int Message_Length,
                        Send_Message_Queue_Status_Type* Send_Message_Queue_Status);
void Receive_Message_Queue(Message_Queue_ID_Type QID, void* Buffer_Address, int Buffer_Length,
                           Receive_Message_Queue_Status_Type* Receive_Message_Queue_Status);
int Get_Queue_Size(Message_Queue_ID_Type QID);
