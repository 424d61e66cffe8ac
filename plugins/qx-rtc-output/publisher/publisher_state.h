#pragma once

#include <cstdint>
#include <string>

// The publishing states. The value is what a publisher stores and logs; the names are the
// texts `stateName` returns, spelling and all ("Creat").
enum PublisherState : int32_t {
	PublisherState_Init = 0,
	PublisherState_Login_Process = 1,
	PublisherState_Login_Success = 2,
	PublisherState_Login_Failed = 3,
	PublisherState_Creat_Room_Process = 4,
	PublisherState_Creat_Room_Success = 5,
	PublisherState_Creat_Room_Failed = 6,
	PublisherState_Join_Room_Process = 7,
	PublisherState_Join_Room_Success = 8,
	PublisherState_Join_Room_Failed = 9,
	PublisherState_Leave_Room_Process = 10,
	PublisherState_Leave_Room_Success = 11,
};

// The events a publisher's dispatcher takes. Numbers outside -1..10 are ignored by it.
enum PublishEvent : int32_t {
	PublishEvent_State_Error = -1,
	PublishEvent_Login = 0,
	PublishEvent_Login_Success = 1,
	PublishEvent_Login_Failed = 2,
	PublishEvent_Create_Room = 3,
	PublishEvent_Create_Room_Success = 4,
	PublishEvent_Create_Room_Failed = 5,
	PublishEvent_Join_Room = 6,
	PublishEvent_Join_Room_Success = 7,
	PublishEvent_Join_Room_Failed = 8,
	PublishEvent_Leave_Room = 9,
	PublishEvent_Leave_Room_Success = 10,
};

// The name of a state, e.g. "PublisherState_Creat_Room_Process" for 4; empty for any value
// outside 0..11. Any thread.
std::string stateName(int32_t state);
