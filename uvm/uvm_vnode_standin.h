// The vnode layer's services the map code calls, until vnodes exist
// (weak definitions in uvm/uvm_vnode_standin.cpp).
#pragma once

#include "sys/vnode.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_readahead.h"
#include "uvm/uvm_vnode.h"
