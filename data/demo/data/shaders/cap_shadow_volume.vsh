; The cap of a silhouette shadow volume: the model's own triangles that face
; away from the light, where the model stands. Constants and stencil states:
; stencil_states.txt.
vs_2_0
def c9, 1, 0, 0, 0
dcl_position v0
mov r0.xyz, v0
mov r0.w, c9.x
dp4 oPos.x, r0, c4
dp4 oPos.y, r0, c5
dp4 oPos.z, r0, c6
dp4 oPos.w, r0, c7
