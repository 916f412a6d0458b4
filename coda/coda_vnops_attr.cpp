// Attributes, access, the control file's ioctls, the vnode life cycle and the operation vector.
