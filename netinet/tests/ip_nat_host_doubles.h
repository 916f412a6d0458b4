// What the NAT host tests' doubles record and answer.
#pragma once

#include <string>
#include <vector>

#include "netinet/ip_nat.h"

struct nat_doubles {
	bool tune_copy_fails = false;
	int tune_links = 0;
	std::vector<ipf_timeoutqueue*> freed_queues;
	std::vector<std::string> resolved;
	void* resolve_to = nullptr;
	uint32_t ifaddr = 0;  // network order; 0: no interface address
	std::vector<uint32_t> randoms;
	size_t random_next = 0;
	int sync_new = 0;
	int sync_del = 0;
	std::vector<unsigned> logged;
	int inlookups = 0;
	int outlookups = 0;
	int newrdr = 0;

	void reset();
};

extern nat_doubles natd;
