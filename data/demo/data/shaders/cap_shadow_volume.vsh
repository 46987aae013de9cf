; The cap of a silhouette shadow volume: the model's own triangles that face
; away from the light, where the model stands. Constants and stencil states:
; stencil_states.txt.
vs_2_0
def c9, 1, 0, 0, 0
dcl_position v0
mov r0.xyz, v0
mov r0.w, c9.x
dp4 r1.x, r0, c0
dp4 r1.y, r0, c1
dp4 r1.z, r0, c2
mov r1.w, c9.x
dp4 oPos.x, r1, c4
dp4 oPos.y, r1, c5
dp4 oPos.z, r1, c6
dp4 oPos.w, r1, c7
